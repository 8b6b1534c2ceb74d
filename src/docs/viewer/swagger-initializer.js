// Loads the service's own document from beside this page; the online validator is off,
// since it would send the document to a third party.
window.onload = function() {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    validatorUrl: null,
    dom_id: '#swagger-ui',
    deepLinking: true,
    presets: [
      SwaggerUIBundle.presets.apis,
      SwaggerUIStandalonePreset
    ],
    plugins: [
      SwaggerUIBundle.plugins.DownloadUrl
    ],
    layout: "StandaloneLayout"
  });
};
